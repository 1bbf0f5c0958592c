#pragma once

// Small helpers shared by the fuzz target bodies: scratch files and silenced standard streams.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace CafFuzz {

/// A uniquely named file in $TMPDIR (or /tmp), created on construction and removed, together
/// with any leftovers a failed save may leave beside it, on destruction.
class ScratchFile {
public:
    explicit ScratchFile(const char* tag);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    /// Replaces the file's content with the bytes; false if that fails.
    bool write(const uint8_t* data, size_t size) const;
    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

/// Replaces `bytes` with the whole content of the file; false if it cannot be read.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes);

/// Names of the entries of a directory that do not start with ".", sorted; empty when it cannot
/// be read.
std::vector<std::string> listDirectory(const std::string& directory);

/// Under libFuzzer the sanitizer runtime reports the heap in use; a target checks at the points
/// where it holds the most that it keeps within a small multiple of its input, and aborts (a
/// finding for the fuzzer) otherwise. Elsewhere (CAF_FUZZ_HEAP_BUDGET not defined) the checks do
/// nothing: the tests measure the peak themselves.
class HeapBudget {
public:
    explicit HeapBudget(size_t inputSize);
    /// Aborts with a message naming `where` when the heap has grown by more than `trees` times
    /// the budget of the input since construction.
    void check(const char* where, int trees = 1) const;

private:
    size_t m_inputSize;
    long long m_before;
};

/// Reports a broken invariant: by default on standard error followed by abort, so that the
/// fuzzer keeps the input; through the handler when one is set (tests record a failure).
void invariantBroken(const char* what, const char* path);
/// Replaces how broken invariants are reported; null restores the default.
void setInvariantHandler(void (*handler)(const char* what, const char* path));

/// Discards everything written to std::cout and std::cerr while it lives. The library reports
/// through these streams only, so fuzzing does not spend its time in the terminal.
class QuietStreams {
public:
    QuietStreams();
    ~QuietStreams();
    QuietStreams(const QuietStreams&) = delete;
    QuietStreams& operator=(const QuietStreams&) = delete;

private:
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    NullBuffer m_null;
    std::streambuf* m_out;
    std::streambuf* m_err;
};

}  // namespace CafFuzz
