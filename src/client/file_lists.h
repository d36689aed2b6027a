// The texts of the analyze commands, apart from loading: the match mode of
// a file-list comparison and the numbered listings they write.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files_differ.h"

namespace rv::client {

// "<strategy>[;<flags>]": the strategy is the text before the first ";",
// passed on unchanged. Only a mode of exactly two parts has flags: the
// second part split at ",", where an element exactly "triaged_v1" or
// "triaged_v2" keeps only the triaged reviews of the first or second file;
// other elements are ignored.
struct FilesMode {
  std::string strategy;
  std::array<bool, 2> triaged = {false, false};
};
FilesMode ParseFilesMode(std::string_view mode);

// "<n>\t<file>" per file, numbered from 1, lines joined by one line feed
// (none after the last).
std::string FileListText(const std::vector<std::string>& files);

// The sections of a comparison, each heading on its own line and every
// section numbered from 1: "1. BEST MATCH" (identical paths), "2. MATCHED"
// (score with two decimals and both files), "2.1. MULTIPLE MATCHES OF V2",
// "3. ONLY V1", "4. ONLY V2".
std::string FilesDiffText(const engine::FilesDiff& diff);

}  // namespace rv::client
