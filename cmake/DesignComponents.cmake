# The design components: one QML module (Quenlo.Components) in quenlo_views, its C++
# singletons and items, and the Phosphor icons it draws with.
file(GLOB QUENLO_COMPONENT_QML CONFIGURE_DEPENDS
    RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/Views/Components/*.qml)
qt_add_qml_module(quenlo_views
    URI Quenlo.Components
    VERSION 1.0
    NO_PLUGIN
    DEPENDENCIES QtQuick
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Quenlo/Components
    QML_FILES ${QUENLO_COMPONENT_QML})
# The generated type registration includes the headers by their bare names.
target_include_directories(quenlo_views PRIVATE ${CMAKE_SOURCE_DIR}/src/Views/Components)

# Icons come from the Phosphor package that scripts/install-deps.sh puts in
# third_party/phosphor (MIT, its LICENSE travels with it); nothing is fetched here.
# src/Views/Components/icons.txt lists the "weight/name" files screens use.
set(PHOSPHOR_ROOT "${CMAKE_SOURCE_DIR}/third_party/phosphor/assets" CACHE PATH "Phosphor icon assets")
file(STRINGS ${CMAKE_SOURCE_DIR}/src/Views/Components/icons.txt QUENLO_ICON_NAMES REGEX "^[a-z]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/Views/Components/icons.txt)
set(QUENLO_ICON_FILES "")
foreach(icon IN LISTS QUENLO_ICON_NAMES)
    string(STRIP "${icon}" icon)
    string(REGEX REPLACE "^(fill|bold|light|thin|duotone)/(.*)$" "\\1/\\2-\\1" file_name "${icon}")
    if(NOT EXISTS "${PHOSPHOR_ROOT}/${file_name}.svg")
        message(FATAL_ERROR "Icon ${icon} not found in ${PHOSPHOR_ROOT}: run scripts/install-deps.sh")
    endif()
    # Resource names leave out Phosphor's weight suffix ("-fill", "-bold"): fill/x-circle.svg.
    set_source_files_properties("${PHOSPHOR_ROOT}/${file_name}.svg" PROPERTIES QT_RESOURCE_ALIAS "${icon}.svg")
    list(APPEND QUENLO_ICON_FILES "${PHOSPHOR_ROOT}/${file_name}.svg")
endforeach()
qt_add_resources(quenlo_views quenlo_icons PREFIX /quenlo/icons FILES ${QUENLO_ICON_FILES})

# The showcase in a window: a tool for tests and for looking at the design.
add_executable(quenlo-gallery tools/gallery/main.cpp)
target_link_libraries(quenlo-gallery PRIVATE quenlo_views)
qt_add_resources(quenlo-gallery gallery_pages PREFIX /quenlo-gallery BASE tools/gallery FILES tools/gallery/ComponentSheet.qml)
set_target_properties(quenlo-gallery PROPERTIES BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
