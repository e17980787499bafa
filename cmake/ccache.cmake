# Compile through ccache when it is installed (Debian's ccache), unless a compiler launcher is
# already given (the CMAKE_CXX_COMPILER_LAUNCHER variable or environment variable). A repeated
# build of unchanged sources then takes seconds; -DVASTREL_CCACHE=OFF turns it off.
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VASTREL_CCACHE ccache)
  if(VASTREL_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VASTREL_CCACHE})
  endif()
endif()
