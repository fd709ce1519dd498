#pragma once
// The proof before a wipe: the output, synced and its cached pages dropped,
// is read back from storage through the run's own descriptor, transformed
// back with a running key made afresh from the typed key, and compared byte
// for byte with the input, read again through its own descriptor. Neither
// file is opened anew, so that the run's leases stand.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cipher/run_types.h"
#include "core/faults.h"
#include "core/plain_check.h"

struct ProofFiles {
    int output = -1;  // open for reading (and writing) on the synced output
    int input = -1;   // open for reading on the input
};

// Proves that the first length bytes of the output, transformed back
// (the inverse of run_mode) with the running key of typed_key, are the
// input's, and that the output holds no more. ReadBackFailed when a read
// of the output failed, OutputDiffersFromInput when a byte differs or the
// output is shorter or longer; InputReadFailed or InputSizeChanged of the
// input. on_byte is told of the bytes proven. sample, when given, gets the
// output's first bytes as read back. transform nullptr: the fastest engine.
MaybeFault prove_output(ProofFiles files, std::uint64_t length, CipherMode run_mode,
                        std::string_view typed_key, OnByte on_byte, PlainSample* sample,
                        TransformChunk transform = nullptr);

// The reasons the proof itself gives (and the wrong-key rule after it): the
// output is whole and on storage, but cannot stand in for the input.
constexpr bool found_by_proof(ErrorId id) {
    return id == ErrorId::OutputDiffersFromInput || id == ErrorId::ReadBackFailed ||
           id == ErrorId::OutputLooksRandom || id == ErrorId::OutputTooShortToJudge;
}
