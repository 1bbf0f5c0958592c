// cafcheck: the verdict of checkCafFile on each file, as text lines or one JSON document.
#include <caf/CafUtils.h>

#include <caf/CafCheck.h>

#include "internal_json.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using Caf::CafCheckResult;
using Caf::CafCheckStatus;

// Smaller files are checked before a progress line would be read.
constexpr long long kProgressFromBytes = 100LL * 1000 * 1000;

// Any status other than Ok and Damaged is named "unreadable".
const char* statusName(CafCheckStatus status)
{
    switch (status) {
    case CafCheckStatus::Ok:
        return "ok";
    case CafCheckStatus::Damaged:
        return "damaged";
    default:
        return "unreadable";
    }
}

// The whole verdict is built first and written with one flush, so a file's lines reach standard
// output together.
void printText(const std::string& path, const CafCheckResult& result)
{
    std::string text;
    if (result.status == CafCheckStatus::Unreadable) {
        text = path + ": cannot be read: " + result.readError + "\n";
    } else if (result.status == CafCheckStatus::Ok) {
        text = path + ": ok\n";
    } else {
        // A damaged file gets one line per problem held in the result.
        for (const Caf::CafCheckProblem& p : result.problems) {
            text += path + ": ";
            // A negative offset means the problem has no position, and the line then leaves the
            // offset out.
            if (p.offset >= 0)
                text += "offset " + std::to_string(p.offset) + ": ";
            text += p.message + "\n";
        }
        // problemCount can exceed the problems kept: with 120 counted and 100 kept, a last line
        // says 20 more problems are not shown.
        const long long hidden =
            result.problemCount - static_cast<long long>(result.problems.size());
        if (hidden > 0)
            text += path + ": " + std::to_string(hidden) + " more problems not shown\n";
    }
    std::cout << text << std::flush;
}

// One JSON object per file. size is null when fileSize is negative, error appears only for an
// unreadable file, and problems is present even when empty.
void addJson(Caf::json::Writer& out, const std::string& path, const CafCheckResult& result)
{
    out.beginObject();
    out.key("path");
    out.string(path);
    out.key("status");
    out.string(statusName(result.status));
    out.key("size");
    if (result.fileSize >= 0)
        out.value(result.fileSize);
    else
        out.null();
    if (result.status == CafCheckStatus::Unreadable) {
        out.key("error");
        out.string(result.readError);
    }
    out.key("problemCount");
    out.value(result.problemCount);
    out.key("problems");
    out.beginArray();
    for (const Caf::CafCheckProblem& p : result.problems) {
        out.beginObject();
        out.key("offset");
        if (p.offset >= 0)
            out.value(p.offset);
        else
            out.null();
        out.key("message");
        out.string(p.message);
        out.endObject();
    }
    out.endArray();
    out.endObject();
}

/// Shows "PATH: NN%" on standard error, rewritten in place as the percentage grows.
class ProgressLine {
public:
    explicit ProgressLine(const std::string& path) : m_path(path) {}
    ~ProgressLine()
    {
        // Only a line that was drawn is cleared: spaces as wide as the path plus eight cover ":
        // 100%", then the cursor returns to the line's start.
        if (m_shown)
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_path.size()) + 8, "");
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(long long done, long long size)
    {
        // Files under kProgressFromBytes never show a line.
        if (size < kProgressFromBytes)
            return;
        // Integer percentage: 50,000,000 of 200,000,000 bytes gives 25. The line is redrawn only
        // when this number changes.
        const int percent = static_cast<int>(done * 100 / size);
        if (percent == m_percent)
            return;
        m_percent = percent;
        m_shown = true;
        std::fprintf(stderr, "\r%s: %3d%%", m_path.c_str(), percent);
        std::fflush(stderr);
    }

private:
    std::string m_path;
    // Starts at -1 so that the first update of a large file always draws.
    int m_percent = -1;
    bool m_shown = false;
};

}  // namespace

int cafcheck(const char* const* paths, int count, bool json, bool showProgress)
{
    int worst = 0;
    // In JSON mode the output is one object: a files array, then the worst status, written out by
    // finish.
    Caf::json::Writer out(std::cout);
    if (json) {
        out.beginObject();
        out.key("files");
        out.beginArray();
    }
    for (int i = 0; i < count; ++i) {
        // A null path is shown as an empty string but passed to checkCafFile unchanged.
        const std::string path = paths[i] ? paths[i] : "";
        CafCheckResult result;
        {
            // The progress object lives only in this block, so its line is erased before the
            // verdict is printed, and the lambda's reference never outlives it.
            ProgressLine progress(path);
            Caf::CafCheckProgress report;
            if (showProgress)
                report = [&progress](long long done, long long size) {
                    progress.update(done, size);
                };
            result = Caf::checkCafFile(paths[i], report);
        }
        // The return value is the highest status value of all files, compared as int.
        worst = std::max(worst, static_cast<int>(result.status));
        if (json)
            addJson(out, path, result);
        else
            printText(path, result);
    }
    if (json) {
        out.endArray();
        out.key("status");
        out.value(static_cast<long long>(worst));
        out.endObject();
        out.finish();
    }
    return worst;
}
