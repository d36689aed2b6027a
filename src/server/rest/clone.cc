/*
 * Each Clone returns a plain copy of its argument.
 */
#include "server/rest/clone.h"

namespace rv::formats {

FullProjects Clone(const FullProjects& projects) { return projects; }
Project Clone(const Project& project) { return project; }

}  // namespace rv::formats
