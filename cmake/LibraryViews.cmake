# The library window (QML module Quenlo.Library): its view models, the card
# actions and rules, the image providers, and the screens (content frame,
# editorial list, canvas, cards, Ask pane, sidebar and banner). The classes QML
# names carry their QML_ELEMENT declarations; LibraryForeignTypes.h names the
# one from a lower layer.
file(GLOB QUENLO_LIBRARY_SOURCES CONFIGURE_DEPENDS src/Views/Library/*.cpp src/Views/Library/*.h)
file(GLOB QUENLO_LIBRARY_QML CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/Views/Library/*.qml)
add_library(quenlo_library_views STATIC ${QUENLO_LIBRARY_SOURCES})
quenlo_layer_target(quenlo_library_views Views)
target_link_libraries(quenlo_library_views PUBLIC quenlo_views quenlo_services quenlo_models Qt6::Network
    PRIVATE quenlo_search quenlo_platform)
qt_add_qml_module(quenlo_library_views
    URI Quenlo.Library
    VERSION 1.0
    NO_PLUGIN
    DEPENDENCIES QtQuick
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Quenlo/Library
    QML_FILES ${QUENLO_LIBRARY_QML})
# The generated type registration includes the headers by their bare names.
target_include_directories(quenlo_library_views PRIVATE ${CMAKE_SOURCE_DIR}/src/Views/Library)

# Pictures of the library window for `make screenshots`.
add_executable(quenlo-library-view tools/library-view/main.cpp)
target_link_libraries(quenlo-library-view PRIVATE quenlo_library_views quenlo_shell_views)
set_target_properties(quenlo-library-view PROPERTIES BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
