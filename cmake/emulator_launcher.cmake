# tarq_runnable_path(<target> <variable>): the path at which this machine runs
# a program of the build, for the tests and the simulated appliance that start
# it as a child process. Natively that is the program itself. In a cross build
# the kernel would run an ARM program only if ARM programs were registered
# with binfmt_misc, a setting of the whole machine (and of the host kernel
# beneath any container) that a build should not make; the path is then a
# launcher script of the same name that runs the program through the emulator
# (CMAKE_CROSSCOMPILING_EMULATOR) with the arguments it was given.
function(tarq_runnable_path target variable)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${variable} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(launcher ${CMAKE_BINARY_DIR}/emulated/${target})
  get_property(made GLOBAL PROPERTY tarq_launcher_${target})
  if(NOT made)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    file(GENERATE OUTPUT ${launcher}
      CONTENT "#!/bin/sh\nexec ${emulator} '$<TARGET_FILE:${target}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY tarq_launcher_${target} TRUE)
  endif()
  set(${variable} ${launcher} PARENT_SCOPE)
endfunction()
