#pragma once
// The set-up before a run and the chunked run from the input stream to a
// sink of bytes (the output stream, say). Nothing here touches the screen: progress goes to a
// callback and a failed write comes back as the outcome.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cipher/run_types.h"
#include "cipher/running_key.h"

// The processors the process may run on (its affinity, as taskset sets
// it); 1 when unknown.
int processors_to_run_on();

// Sets the key up for the run (prepare_key) and measures the input length on
// input, from which nothing has been read yet.
RunCounters prepare_run(RunningKey& key, std::FILE* input);

// Where the transformed chunks go: put takes each chunk whole, or gives
// false and leaves errno saying why. It is called on the run's thread, in
// order, but perhaps once later chunks are transformed (see run_file): the
// key has then gone on. transformed, where given, is told right after each
// chunk's transform, on the thread that transforms, of the key and the
// counters as the next chunk starts from them.
struct ByteSink {
    bool (*put)(void* context, const std::uint8_t* bytes, std::size_t count) = nullptr;
    void* context = nullptr;
    void (*transformed)(void* context, const RunningKey& key,
                        const RunCounters& counters) = nullptr;
};

// A sink that writes every chunk whole to output (writes cut short by a
// signal are retried), one write per chunk.
ByteSink file_sink(std::FILE* output);

// How a run ended, with the errno of the call that failed, taken where it
// failed: nothing that runs after it (a progress printer, say) can change it.
struct RunEnd {
    RunOutcome outcome = RunOutcome::Completed;
    int system_error = 0;
};

// Reads input to its end, however long it was measured to be, and hands
// every chunk to sink (reads cut short by a signal are retried).
// buffer_size is 1 to max_buffer_size; a larger one is taken as max_buffer_size.
// Goes on the engine that its own first chunks show fastest, of those that
// may be for the key's length and the mode (engine_trial.h).
//
// Where the process may run on two processors or more, a regular input of
// 1 MiB or more, or a pipe, is transformed on a second thread while this
// one reads the next chunks and puts the ones done: the
// reads, the puts and the progress calls are this thread's, the same ones
// in the same order as a run in turn makes them, with the same outcomes
// and counters. A pipe is read ahead only where a whole chunk waits in it,
// so that each chunk still goes on as soon as it came. A failed put is
// seen once later chunks are transformed: the counters and key.updates are
// then set back to the end of the chunk that failed, and the rest of the
// key's state is the later chunks' (it is to be cleared). The second
// thread blocks every signal, clears its registers and stack at its end,
// and is gone on return.
RunEnd run_file(RunningKey& key, RunCounters& counters, CipherMode mode, std::size_t buffer_size,
                std::FILE* input, ByteSink sink, OnByte on_byte);

// run_file with the given engine.
RunEnd run_file_with(TransformChunk transform, RunningKey& key, RunCounters& counters,
                     CipherMode mode, std::size_t buffer_size, std::FILE* input, ByteSink sink,
                     OnByte on_byte);
