#include "core/plain_check.h"

#include <cstring>
#include <string_view>

namespace {

struct Signature {
    const char* format;
    std::string_view bytes;  // at least 3, so that a random start matches one in 2^24 or fewer
};

using namespace std::string_view_literals;

// Formats whose content is compressed or otherwise nearly uniform, and so
// scores like random bytes. Each is matched at the start of the output.
constexpr Signature signatures[] = {
    {"gzip", "\x1f\x8b\x08"sv},
    {"xz", "\xfd\x37\x7a\x58\x5a\x00"sv},
    {"bzip2", "BZh"sv},
    {"zstd", "\x28\xb5\x2f\xfd"sv},
    {"lz4", "\x04\x22\x4d\x18"sv},
    {"lzip", "LZIP"sv},
    {"zip", "PK\x03\x04"sv},
    {"zip (empty)", "PK\x05\x06"sv},
    {"7z", "\x37\x7a\xbc\xaf\x27\x1c"sv},
    {"rar", "Rar!\x1a\x07"sv},
    {"ar (.deb)", "!<arch>\n"sv},
    {"rpm", "\xed\xab\xee\xdb"sv},
    {"cab", "MSCF"sv},
    {"squashfs", "hsqs"sv},
    {"png", "\x89PNG"sv},
    {"jpeg", "\xff\xd8\xff"sv},
    {"gif", "GIF8"sv},
    {"webp, wav, avi (RIFF)", "RIFF"sv},
    {"pdf", "%PDF"sv},
    {"ogg", "OggS"sv},
    {"flac", "fLaC"sv},
    {"mp3 (ID3)", "ID3"sv},
    {"matroska, webm", "\x1a\x45\xdf\xa3"sv},
};

static_assert([] {
    for (const Signature& signature : signatures)
        if (signature.bytes.size() < 3) return false;
    return true;
}());

// The ISO base media formats (mp4, mov, heic) name their type at byte 4.
bool iso_media(const std::uint8_t* head, std::size_t length) {
    return length >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0;
}

}  // namespace

void add_to_sample(PlainSample& sample, const std::uint8_t* bytes, std::size_t count) {
    std::size_t room = plain_sample_size - sample.length;
    if (count > room) count = room;
    for (std::size_t at = 0; at < count; ++at) {
        std::size_t position = sample.length + at;
        if (position < sizeof sample.head) sample.head[position] = bytes[at];
        ++sample.counts[bytes[at]];
    }
    sample.length += count;
}

double chi_square(const PlainSample& sample) {
    if (sample.length == 0) return 0;
    double expected = static_cast<double>(sample.length) / 256.0;
    double sum = 0;
    for (std::uint64_t count : sample.counts) {
        double difference = static_cast<double>(count) - expected;
        sum += difference * difference / expected;
    }
    return sum;
}

const char* format_signature(const std::uint8_t* head, std::size_t length) {
    for (const Signature& signature : signatures)
        if (length >= signature.bytes.size() &&
            std::memcmp(head, signature.bytes.data(), signature.bytes.size()) == 0)
            return signature.format;
    return iso_media(head, length) ? "iso media (mp4, mov)" : nullptr;
}

std::optional<ErrorId> wrong_key_refusal(const PlainSample& sample) {
    // An empty output stands in for an empty input: nothing can be lost.
    if (sample.length == 0) return std::nullopt;
    std::size_t head_length =
        sample.length < sizeof sample.head ? sample.length : sizeof sample.head;
    if (format_signature(sample.head, head_length)) return std::nullopt;
    if (sample.length < shortest_judged_length) return ErrorId::OutputTooShortToJudge;
    double chi = chi_square(sample);
    if (chi < random_chi_square_bound ||
        chi < chi_square_per_byte_bound * static_cast<double>(sample.length))
        return ErrorId::OutputLooksRandom;
    return std::nullopt;
}
