// Copies of the project records that share nothing with their source.
#pragma once

#include "formats/rest/projects.h"

namespace rv::formats {

// The records hold their entities by value, so a copy already gives new
// maps and lists with equal entries; nothing is shared with the source.
FullProjects Clone(const FullProjects& projects);
Project Clone(const Project& project);

}  // namespace rv::formats
