// String and path helpers shared by the image sources. Paths use `/` as the
// separator; `\` in input is accepted where a path is split into its folder.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace ImageHelper {

// The segments of `text` between occurrences of `ch`, in order. Empty segments
// are dropped, so "?a??b?" split on '?' gives {"a", "b"}.
std::vector<std::string> split(const std::string& text, char ch);

// Reads lines until one is usable and stores it in `line`: empty lines and
// lines whose first character is '#' are skipped, one trailing '\r' is removed
// (files written with CR LF line ends), nothing else is trimmed. Returns false
// with `line` empty once the stream is exhausted. A line longer than
// `maxBytes` is not read further: the call returns false and sets *tooLong.
bool readDataLine(std::istream& stream,
                  std::string& line,
                  std::size_t maxBytes = static_cast<std::size_t>(-1),
                  bool* tooLong = nullptr);

// The folder part of `path` with a trailing '/': every '\' becomes '/', the
// folder is everything before the last '/' ("." when there is none, "/" for an
// entry directly under the root). "a.png" -> "./", "/a.png" -> "/",
// "/data/set/a.png" and "/data/set/" -> "/data/set/".
std::string dirOf(const std::string& path);

// `base` and `tail` joined with one '/' when neither side has one there; an
// empty `tail` leaves `base` unchanged, an empty `base` gives `tail`. Only '/'
// counts as a separator.
std::string joinPath(const std::string& base, const std::string& tail);

// True when `path` starts with '/'.
bool isAbsolutePath(const std::string& path);

}  // namespace ImageHelper
