# The test stands in for kernel functions that the kernel library also
# defines (signal delivery, the end of a task, the FPU transfers, debugfs's
# value files): its own definitions, linked first, are the ones used.
target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
