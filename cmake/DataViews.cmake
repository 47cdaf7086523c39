# The data tools' screens: the settings' data section and the onboarding's import
# view (QML module Quenlo.Data), with their view models. The settings window and
# the onboarding place them. DataForeignTypes.h describes the services' jobs the
# screens read to the module.
file(GLOB QUENLO_DATA_SOURCES CONFIGURE_DEPENDS src/Views/Data/*.cpp src/Views/Data/*.h)
file(GLOB QUENLO_DATA_QML CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/Views/Data/*.qml)
add_library(quenlo_data_views STATIC ${QUENLO_DATA_SOURCES})
quenlo_layer_target(quenlo_data_views Views)
target_link_libraries(quenlo_data_views PUBLIC quenlo_views PRIVATE Qt6::Widgets)
qt_add_qml_module(quenlo_data_views
    URI Quenlo.Data
    VERSION 1.0
    NO_PLUGIN
    DEPENDENCIES QtQuick
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Quenlo/Data
    QML_FILES ${QUENLO_DATA_QML})
target_include_directories(quenlo_data_views PRIVATE ${CMAKE_SOURCE_DIR}/src/Views/Data)

# Pictures of these screens for `make screenshots`.
add_executable(quenlo-data-views tools/data-views/main.cpp)
target_link_libraries(quenlo-data-views PRIVATE quenlo_data_views Qt6::Widgets)
set_target_properties(quenlo-data-views PROPERTIES BUILD_RPATH "${ONNXRUNTIME_ROOT}/lib")
