# The library window's screens (QML module Quenlo.Library): content frame,
# editorial list, canvas, cards, Ask pane, sidebar and banner. The view
# models live in quenlo_views; this target registers them with the module.
file(GLOB QUENLO_LIBRARY_QML CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/Views/Library/*.qml)
add_library(quenlo_library_views STATIC src/Views/Library/LibraryViews.cpp src/Views/Library/LibraryViews.h)
quenlo_layer_target(quenlo_library_views Views)
target_link_libraries(quenlo_library_views PUBLIC quenlo_views Qt6::Network)
qt_add_qml_module(quenlo_library_views
    URI Quenlo.Library
    VERSION 1.0
    NO_PLUGIN
    DEPENDENCIES QtQuick
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Quenlo/Library
    QML_FILES ${QUENLO_LIBRARY_QML})

# Pictures of the library window for `make screenshots`.
add_executable(quenlo-library-view tools/library-view/main.cpp)
target_link_libraries(quenlo-library-view PRIVATE quenlo_library_views)
set_target_properties(quenlo-library-view PROPERTIES BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
