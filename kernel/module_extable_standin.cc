// PLACEHOLDER (the module loader's issue builds these): loaded modules'
// exception tables and code.  No module can be loaded yet, so no address
// belongs to one.
#include <varnu/compiler.h>
#include <varnu/extable.h>

namespace varnu {

__weak const extable_entry *search_module_extables(unsigned long) { return nullptr; }
__weak bool is_module_text_address(unsigned long) { return false; }

}  // namespace varnu
