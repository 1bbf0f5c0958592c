#pragma once

// Temporary files and directories for the tests, each removed when its object dies, and a
// reader of a whole file. They live in $TMPDIR (or /tmp), so that a test that points TMPDIR at
// a private directory also gets its own scratch files there.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace CafTest {

/// A mkstemp/mkdtemp pattern "<TMPDIR or /tmp>/<prefix>XXXXXX", NUL-terminated.
inline std::vector<char> tempPattern(const char* prefix)
{
    const char* dir = std::getenv("TMPDIR");
    const std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return name;
}

/// Creates or replaces the file at `path` with `bytes`; false if it cannot be written.
inline bool writeAll(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

/// A uniquely named temporary file, removed when the object dies. If no file could be made,
/// the path is empty and writing fails.
class TempFile {
public:
    TempFile()
    {
        std::vector<char> name = tempPattern("caf_test_");
        const int fd = mkstemp(name.data());
        if (fd >= 0) {
            ::close(fd);
            m_path = name.data();
        }
    }
    explicit TempFile(const std::vector<unsigned char>& bytes) : TempFile() { write(bytes); }
    ~TempFile() { remove(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    /// Replaces the file's content; false if it cannot be written.
    bool write(const std::vector<unsigned char>& bytes) const { return writeAll(m_path, bytes); }
    /// Removes the file now (a cache that must reopen it then fails).
    void remove() const
    {
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }

    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

/// A fresh private directory, removed with everything in it when the object dies. Tests look
/// at its listing to see that nothing was left behind.
class TempDir {
public:
    TempDir()
    {
        std::vector<char> name = tempPattern("caf_test_dir_");
        if (mkdtemp(name.data()))
            m_path = name.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    /// The path of an entry `name` in the directory.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    /// Names of the entries in the directory, "." and ".." left out.
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        if (DIR* dir = opendir(m_path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.insert(name);
            }
            closedir(dir);
        }
        return names;
    }

private:
    std::string m_path;
};

/// The whole content of a file; empty if it cannot be read.
inline std::vector<unsigned char> readAll(const char* path)
{
    std::vector<unsigned char> bytes;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
}

}  // namespace CafTest
