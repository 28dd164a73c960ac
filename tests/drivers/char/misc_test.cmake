# The misc devices' nodes go to recording stand-ins of the class devices
# (in misc_test.cc): they come first and win over the driver model's.
target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
