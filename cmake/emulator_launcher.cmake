# tarq_runnable_path(<target> <variable>): the path at which this machine runs
# a program of the build, for the tests and the simulated appliance that start
# it as a child process. Natively that is the program itself. In a cross build
# the kernel would run an ARM program only if ARM programs were registered
# with binfmt_misc, a setting of the whole machine (and of the host kernel
# beneath any container) that a build should not make; the path is then a
# launcher script of the same name that runs the program through the emulator
# (CMAKE_CROSSCOMPILING_EMULATOR) with the arguments it was given. A cross
# build with the sandbox on runs its tests on the target's own kernel
# (tarq_run_on_target below), so there too it is the program itself: a
# launcher would need the emulator, which the target does not have.
function(tarq_runnable_path target variable)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR TARQ_SANDBOX)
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

# tarq_run_on_target(): in a cross build whose tests run on the target's own
# kernel (an ARM machine, or one emulated whole by scripts/arm-system-test),
# the programs still run here once, through the emulator, when the build lists
# each test program's cases; and CTest's commands keep the emulator it was
# given. So the emulator becomes a launcher that leaves the program to the
# kernel where the kernel runs it and to the emulator elsewhere.
function(tarq_run_on_target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    # A 64-bit ARM kernel runs 32-bit ARM programs as well.
    set(machines "arm*|aarch64")
  else()
    set(machines "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set(launcher ${CMAKE_BINARY_DIR}/emulated/run)
  file(GENERATE OUTPUT ${launcher}
    CONTENT "#!/bin/sh\ncase \"$(uname -m)\" in\n  ${machines}) exec \"$@\" ;;\nesac\nexec ${emulator} \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${launcher} PARENT_SCOPE)
endfunction()
