# The layers, bottom to top. A layer's code includes its own headers and those
# of the layers below it, never those above. Headers are named "Layer/File.h"
# from src/, so a plain `src` include folder would let anything include
# anything: instead each layer compiles against an include root of its own,
# build/layers/<Layer>/, holding links to src/<Layer> and to the layers below
# only. An upward include then names a file the compiler cannot find, and the
# build fails (tests/Layers/upward-includes.cmake proves it).
set(QUENLO_LAYERS Platform Models Search Services Server Views App)

# quenlo_layer_root(<Layer> <out-var>): makes the layer's include root and
# gives its path.
function(quenlo_layer_root layer out_var)
    if(NOT layer IN_LIST QUENLO_LAYERS)
        message(FATAL_ERROR "Unknown layer ${layer}")
    endif()
    set(root "${CMAKE_BINARY_DIR}/layers/${layer}")
    file(MAKE_DIRECTORY "${root}")
    foreach(below IN LISTS QUENLO_LAYERS)
        file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${below}" "${root}/${below}" SYMBOLIC)
        if(below STREQUAL layer)
            break()
        endif()
    endforeach()
    set(${out_var} "${root}" PARENT_SCOPE)
endfunction()

# quenlo_layer_target(<target> <Layer>): the target's code, and the code of
# whatever links it, sees that layer and those below.
function(quenlo_layer_target target layer)
    quenlo_layer_root(${layer} root)
    target_include_directories(${target} PUBLIC "${root}")
    set_property(TARGET ${target} PROPERTY QUENLO_LAYER ${layer})
endfunction()

# quenlo_layer_library(<target> <Layer> [EXCLUDE <regex>...]): a static library
# of every source in src/<Layer>/ (new files are picked up on the next build).
function(quenlo_layer_library target layer)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        "${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp" "${CMAKE_SOURCE_DIR}/src/${layer}/*.h")
    foreach(pattern IN LISTS arg_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${pattern}")
    endforeach()
    add_library(${target} STATIC ${sources})
    quenlo_layer_target(${target} ${layer})
endfunction()
