#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Test side of the identity images: runs the real nb-identity program and
// handles the files it writes.
namespace nbtest {

using Bytes = std::vector<unsigned char>;

struct ToolRun {
    int status = -1; // exit status, or -1 when the program did not exit
    std::string error_output;
};

// Runs nb-identity with arguments, its standard error kept in scratch_dir.
ToolRun run_nb_identity(const std::vector<std::string> &arguments, const std::string &scratch_dir);

Bytes read_bytes(const std::string &path);
void write_bytes(const std::string &path, const Bytes &bytes);
void write_text(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);

// A distinct, non-erased byte everywhere, so that a stray write shows.
Bytes pattern(std::size_t size);

// A text of the given length that differs from position to position.
std::string filler(std::size_t length, char first = 'a');

} // namespace nbtest
