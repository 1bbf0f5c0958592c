#pragma once

// Sends what the library prints on standard output into a string while an object of this class
// lives. The loader explains a refusal on standard output; tools whose standard output carries
// a document of their own (a JSON report, a check's verdict) take that text from here instead.
#include <iostream>
#include <sstream>
#include <string>

namespace Caf {
namespace utils {

class CapturedOutput {
public:
    CapturedOutput() : m_saved(std::cout.rdbuf(m_text.rdbuf())) {}
    ~CapturedOutput() { std::cout.rdbuf(m_saved); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    /// What was printed so far, without the final line breaks.
    std::string text() const
    {
        std::string text = m_text.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

private:
    std::ostringstream m_text;
    std::streambuf* m_saved;
};

}  // namespace utils
}  // namespace Caf
