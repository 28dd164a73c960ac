# The chip set-up's registrations go to a recording fake of the platform
# bus (platform_bus_fake.cc): its definitions come first and win over the
# real bus's in this program.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform_bus_fake.cc)
target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
