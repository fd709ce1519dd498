// The wrong-key rule over real files of this machine: every right-key
// decryption of a file that is not itself random may be wiped; no wrong-key
// decryption may, whatever the key's length, for random keys and for keys
// one typed character away from the right one, but for a rare few of those
// with two neighbouring characters swapped, and of those a character away
// that keep a compressed file's signature.

#include "core/plain_check.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/engine.h"
#include "cipher/engine_choice.h"
#include "cipher/running_key.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes first_bytes(const std::string& path, std::size_t most = plain_sample_size) {
    std::ifstream file(path, std::ios::binary);
    Bytes bytes(most);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(most));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(folder + "/" + entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool regular_of_at_least(const std::string& path, off_t size) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= size;
}

Bytes transformed(const std::string& typed_key, Bytes bytes, CipherMode mode) {
    RunningKey key = make_running_key(typed_key);
    prepare_key(key);
    RunCounters counters{bytes.size(), 0};
    chunk_transform(chosen_engine(static_cast<std::size_t>(key.length), mode))(
        key, counters, mode, bytes.data(), bytes.size(), OnByte{});
    return bytes;
}

PlainSample sample_of(const Bytes& bytes) {
    PlainSample sample;
    add_to_sample(sample, bytes.data(), bytes.size());
    return sample;
}

struct PlainFile {
    std::string name;
    Bytes bytes;
};

// Text, executables, compressed files, a tar and a PNG: what the machine has.
std::vector<PlainFile> plain_files(const ScratchDir& dir) {
    std::vector<PlainFile> files;
    auto add = [&](const std::string& path) {
        if (regular_of_at_least(path, 1)) files.push_back({path, first_bytes(path)});
    };
    for (const std::string& path : names_in("/usr/share/common-licenses")) add(path);
    std::vector<std::string> programs = names_in("/usr/bin");
    for (std::size_t at = 0; at < programs.size(); at += 25)
        if (regular_of_at_least(programs[at], 1024)) add(programs[at]);
    int changelogs = 0;
    for (const std::string& doc : names_in("/usr/share/doc")) {
        std::string changelog = doc + "/changelog.Debian.gz";
        if (changelogs < 30 && regular_of_at_least(changelog, 1)) {
            add(changelog);
            ++changelogs;
        }
    }
    for (const char* png :
         {"/usr/share/gitweb/static/git-logo.png", "/usr/share/doc/python3/_static/file.png"})
        add(png);
    std::string tar = dir / "licenses.tar";
    std::string command = "tar -cf '" + tar + "' -C /usr/share common-licenses 2>/dev/null";
    if (std::system(command.c_str()) == 0) add(tar);
    std::string xz = dir / "GPL-3.xz";
    command = "xz -c /usr/share/common-licenses/GPL-3 > '" + xz + "' 2>/dev/null";
    if (std::system(command.c_str()) == 0) add(xz);
    return files;
}

TEST(PlainCheck, RightKeysPassAndWrongKeysAreKept) {
    ScratchDir dir;
    std::vector<PlainFile> files = plain_files(dir);
    if (files.size() < 20)
        GTEST_SKIP() << "only " << files.size()
                     << " files found to judge the rule by (/usr/share/common-licenses, /usr/bin, "
                        "/usr/share/doc/*/changelog.Debian.gz)";

    std::mt19937_64 random(20261225);
    auto random_key = [&](std::size_t length) {
        std::string key(length, ' ');
        for (char& c : key) c = static_cast<char>(1 + random() % 255);
        return key;
    };

    // Right keys: the decryption gives the file back, and may be wiped.
    double lowest_plain = 1e300, lowest_plain_per_byte = 1e300;
    std::size_t by_signature = 0;
    for (const PlainFile& file : files) {
        std::string key = random_key(4 + random() % 508);
        Bytes cipher = transformed(key, file.bytes, CipherMode::Encrypt);
        Bytes plain = transformed(key, cipher, CipherMode::Decrypt);
        ASSERT_EQ(file.bytes, plain) << file.name;
        PlainSample sample = sample_of(plain);
        EXPECT_FALSE(wrong_key_refusal(sample)) << file.name << ": " << chi_square(sample);
        if (format_signature(sample.head, std::min(sample.length, sizeof sample.head)))
            ++by_signature;
        else {
            lowest_plain = std::min(lowest_plain, chi_square(sample));
            lowest_plain_per_byte = std::min(
                lowest_plain_per_byte, chi_square(sample) / static_cast<double>(sample.length));
        }
    }

    // Wrong keys: every key length, outputs short and long.
    enum Kind { RandomKey, Changed, Dropped, Doubled, Swapped, kinds };
    const char* kind_names[] = {"random keys", "one character changed", "one dropped",
                                "one doubled", "two neighbours swapped"};
    struct Tally {
        int trials = 0;
        int by_statistic = 0;       // passed on the chi-square
        int by_signature = 0;       // passed on a signature the output began with
        int long_by_statistic = 0;  // of outputs of 1024 bytes or more
        double highest = 0;  // chi-square of a random key; per byte of a typo, from 1024 bytes
    };
    Tally tally[kinds];
    const std::size_t lengths[] = {16, 64, 100, 256, 1024, 4096, 16384};
    int trials = 0;
    for (; trials < 12000; ++trials) {
        const PlainFile& file = files[static_cast<std::size_t>(trials) % files.size()];
        std::size_t length =
            std::min(lengths[static_cast<std::size_t>(trials) % 7], file.bytes.size());
        Bytes plain(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(length));
        std::string key = random_key(4 + static_cast<std::size_t>(trials) % 508);
        std::string wrong = key;
        std::size_t at = random() % key.size();
        auto kind = static_cast<Kind>(trials / 7 % kinds);
        switch (kind) {
        case RandomKey: wrong = random_key(4 + random() % 508); break;
        case Changed:
            wrong[at] = static_cast<char>(wrong[at] == 1 ? 2 : wrong[at] ^ (1 << (random() % 7)));
            break;
        case Dropped:
            if (wrong.size() > 4)
                wrong.erase(at, 1);
            else
                wrong += 'x';
            break;
        case Doubled:
            if (wrong.size() < 511)
                wrong.insert(at, 1, wrong[at]);
            else
                wrong.erase(at, 1);
            break;
        case Swapped:
            at = random() % (key.size() - 1);
            if (wrong[at] == wrong[at + 1]) wrong[at + 1] = static_cast<char>(wrong[at] ^ 4);
            std::swap(wrong[at], wrong[at + 1]);
            break;
        case kinds: break;
        }
        if (wrong == key) continue;
        Bytes output =
            transformed(wrong, transformed(key, plain, CipherMode::Encrypt), CipherMode::Decrypt);
        PlainSample sample = sample_of(output);
        Tally& t = tally[kind];
        ++t.trials;
        double chi = chi_square(sample);
        if (kind == RandomKey && length >= shortest_judged_length)
            t.highest = std::max(t.highest, chi);
        if (kind != RandomKey && length >= 1024)
            t.highest = std::max(t.highest, chi / static_cast<double>(length));
        if (!wrong_key_refusal(sample)) {
            bool signature = format_signature(sample.head, std::min(length, sizeof sample.head));
            ++(signature ? t.by_signature : t.by_statistic);
            if (!signature && length >= 1024) ++t.long_by_statistic;
        }
    }
    int wrong_keys = 0;
    for (int kind = 0; kind < kinds; ++kind) {
        const Tally& t = tally[kind];
        wrong_keys += t.trials;
        std::cout << kind_names[kind] << ": " << t.trials << " wrong keys, passed "
                  << t.by_statistic << " on the statistic (" << t.long_by_statistic
                  << " of 1024 bytes or more), " << t.by_signature << " on a signature; highest "
                  << (kind == RandomKey ? "chi-square " : "chi-square per byte from 1024 bytes ")
                  << t.highest << "\n";
        if (kind == Swapped) {
            // Two neighbours swapped leave the key's sum and its XOR as they
            // were: the output is the plain text changed only where the key
            // value differs, and now and then as uneven as plain data. The
            // rule cannot see those; it must stay rare.
            EXPECT_LE((t.by_statistic + t.by_signature) * 100, t.trials);
        } else {
            EXPECT_EQ(0, t.by_statistic) << kind_names[kind];
            // A key a character away keeps a gzip file's first bytes now and then.
            EXPECT_LE(t.by_signature * 100, t.trials) << kind_names[kind];
        }
    }
    EXPECT_EQ(0, tally[RandomKey].by_signature);
    EXPECT_GE(wrong_keys, 10000);
    EXPECT_LT(tally[RandomKey].highest, random_chi_square_bound);
    EXPECT_GT(lowest_plain, random_chi_square_bound);
    EXPECT_GT(lowest_plain_per_byte, chi_square_per_byte_bound);
    std::cout << "plain files: " << files.size() << " (" << by_signature
              << " by signature), lowest chi-square of the others " << lowest_plain << ", per byte "
              << lowest_plain_per_byte << "\n";
}

TEST(PlainCheck, ShortOutputsAndSignatures) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ErrorId> refusal;
    };
    const Case cases[] = {
        {"empty: nothing to lose", "", std::nullopt},
        {"short text", "Dear diary, today", ErrorId::OutputTooShortToJudge},
        {"63 bytes of text", std::string(63, 'a'), ErrorId::OutputTooShortToJudge},
        {"64 bytes of text", std::string(64, 'a'), std::nullopt},
        {"short gzip", std::string("\x1f\x8b\x08\x00", 4), std::nullopt},
        {"two bytes of a signature are not one", "\x1f\x8b", ErrorId::OutputTooShortToJudge},
        {"mp4 names its type at byte 4",
         std::string("\0\0\0\x20"
                     "ftypisom",
                     12),
         std::nullopt},
    };
    for (const Case& c : cases) {
        Bytes bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(c.refusal, wrong_key_refusal(sample_of(bytes))) << c.name;
    }
    // Uniform counts: no signature, a chi-square of 0.
    Bytes uniform;
    for (int round = 0; round < 4; ++round)
        for (int value = 255; value >= 0; --value)
            uniform.push_back(static_cast<std::uint8_t>(value));
    EXPECT_EQ(ErrorId::OutputLooksRandom, wrong_key_refusal(sample_of(uniform)));
    // Only the first plain_sample_size bytes are judged.
    Bytes text_then_uniform(plain_sample_size, 'e');
    text_then_uniform.insert(text_then_uniform.end(), uniform.begin(), uniform.end());
    EXPECT_EQ(plain_sample_size, sample_of(text_then_uniform).length);
}

}  // namespace
