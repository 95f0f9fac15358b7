include(shell/updater.cmake)  # the self-update facility
# The desktop shell and the launcher executable.
add_executable(halvoren-launcher main.cpp)
target_link_libraries(halvoren-launcher PRIVATE halvoren_core halvoren_warnings)
include(shell/status_notifier.cmake)
