// Is the current process alone with its memory?
#include <varnu/diagnostics.h>

namespace varnu {

// PLACEHOLDER: thread groups, memory descriptors and the task list do not
// exist yet; until they do the answer is the conservative "no".
bool current_is_single_threaded() { return false; }

}  // namespace varnu
