// What changed inside a file, as people read it: the unified form of
// `diff -u` and git (headers "--- OLD" and "+++ NEW", hunks with 3 lines
// of context), computed with libgit2's diff of two buffers. The text is
// plain; colouring it for a terminal is a separate step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vk {

struct diffBounds {
  size_t bytes = size_t{8} << 20;  // content of one side
  size_t lines = 50000;            // lines of one side
  size_t addedLines = 200;         // lines shown of a whole added file
  // The renamed files' old content kept for the pass that shows them, all
  // of it together.
  size_t spoolBytes = size_t{256} << 20;
};

// Content shown as text: no NUL byte and well-formed UTF-8.
bool isText(std::string_view s);

// The number of lines (a last line without a line feed counts).
size_t countLines(std::string_view s);

// Appends the unified diff of oldText -> newText under the header names
// oldLabel and newLabel (as they are shown: "a/etc/hosts", "/dev/null").
// Lines without a final line feed are followed by "\ No newline at end of
// file". Appends nothing when the texts are equal. False (and nothing
// appended) when the diff could not be computed; *why says why.
bool appendUnifiedDiff(std::string& out, std::string_view oldLabel, std::string_view oldText,
                       std::string_view newLabel, std::string_view newText, std::string* why);

// The lines added and deleted from oldText to newText, as the unified diff
// of appendUnifiedDiff counts them. False when the diff could not be
// computed; *why says why.
bool countDiffLines(std::string_view oldText, std::string_view newText, size_t* added,
                    size_t* deleted, std::string* why);

// A whole new file as added lines ("--- /dev/null", "+++ newLabel"), the
// first maxLines of them, then, when there are more, one line
// "... N more lines not shown".
void appendAddedFile(std::string& out, std::string_view newLabel, std::string_view text,
                     size_t maxLines);

// One line for content that is not text: "binary: " and, for each side
// given (null: the side has no file), its size and SHA-256, and with both
// sides the offset of the first byte that differs.
void appendBinaryLine(std::string& out, const std::string* oldBytes, const std::string* newBytes);

// The unified text with terminal colours, as git colours it: file headers
// (git's "diff --git" lines and the lines after it) bold, hunk lines cyan,
// removed lines red, added lines green.
void appendColored(std::string& out, std::string_view plain);

}  // namespace vk
