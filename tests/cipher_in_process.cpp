/*
 * Runs the cipher on strings inside the test process, passing input and output through temporary
 * files.
 */
#include "tests/cipher_in_process.h"

// The caller must close the returned file, which also deletes it.
std::FILE* file_holding(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string bytes;
    // An int, so that a 0xFF byte (255) is not taken for EOF.
    int c;
    while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<char>(c));
    return bytes;
}

Transformed run_through(const std::string& typed_key, const std::string& input, CipherMode mode,
                        std::size_t buffer_size) {
    std::FILE* in = file_holding(input);
    std::FILE* out = std::tmpfile();
    Transformed result;
    result.key = make_running_key(typed_key);
    result.counters = prepare_run(result.key, in);
    result.outcome =
        run_file(result.key, result.counters, mode, buffer_size, in, file_sink(out), OnByte{})
            .outcome;
    // Read before the close below, which deletes the temporary file.
    result.output = contents(out);
    std::fclose(in);
    std::fclose(out);
    return result;
}
