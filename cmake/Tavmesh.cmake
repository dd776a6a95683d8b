# Shared build settings for every target of the project.

add_library(tavmesh_options INTERFACE)
target_compile_options(tavmesh_options INTERFACE -Wall -Wextra)
if(TAVMESH_WERROR)
  target_compile_options(tavmesh_options INTERFACE -Werror)
endif()
if(TAVMESH_SANITIZE)
  target_compile_options(tavmesh_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(tavmesh_options INTERFACE -fsanitize=address,undefined)
endif()
if(TAVMESH_TSAN)
  if(TAVMESH_SANITIZE)
    message(FATAL_ERROR "TAVMESH_TSAN and TAVMESH_SANITIZE cannot be combined")
  endif()
  target_compile_options(tavmesh_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's fences are paired with its locks; the sanitizer sees those and need not see the fences.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(tavmesh_options INTERFACE -Wno-tsan)
  endif()
  target_link_options(tavmesh_options INTERFACE -fsanitize=thread)
endif()
# Sources include each other from the repository root: "core/TavLogger.h".
target_include_directories(tavmesh_options INTERFACE ${PROJECT_SOURCE_DIR})
# Qt's signals/slots/emit macros clash with other libraries: use Q_SIGNALS, Q_SLOTS, Q_EMIT.
target_compile_definitions(tavmesh_options INTERFACE QT_NO_KEYWORDS)

# tavmesh_folder_library(NAME FOLDER DEPS...): a static library of every source under FOLDER,
# skipped while the folder holds no code. Files named main.cpp are left to programs.
# A dependency that was skipped for want of code stands for its own dependencies.
function(tavmesh_folder_library name folder)
  set_property(GLOBAL PROPERTY TAVMESH_DEPS_${name} ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    return()
  endif()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/*.h)
  add_library(${name} STATIC ${sources} ${headers})
  tavmesh_resolve_deps(deps ${ARGN})
  target_link_libraries(${name} PUBLIC tavmesh_options ${deps})
endfunction()

function(tavmesh_resolve_deps out)
  set(result)
  foreach(dep ${ARGN})
    get_property(skipped GLOBAL PROPERTY TAVMESH_DEPS_${dep} SET)
    if(skipped AND NOT TARGET ${dep})
      get_property(inner GLOBAL PROPERTY TAVMESH_DEPS_${dep})
      tavmesh_resolve_deps(inner ${inner})
      list(APPEND result ${inner})
    else()
      list(APPEND result ${dep})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Programs run from the build tree find the sample resources of the source tree.
target_compile_definitions(tavmesh_options INTERFACE
  TAVMESH_SOURCE_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/resources")
