# The shell's windows (capture panel and bar, library, settings, onboarding) and
# the application's own marks: QML module Quenlo.Shell, its files at
# qrc:/qt/qml/Quenlo/Shell/ where the application loads them by name. The
# module's one C++ type, the AppEvents singleton, lives in quenlo_views (the
# settings' models post through it too); ShellViews.h names it to the module.
file(GLOB QUENLO_SHELL_QML CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/Views/Shell/*.qml)
file(GLOB QUENLO_SHELL_ICONS CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/Views/Shell/icons/*.svg)
foreach(file IN LISTS QUENLO_SHELL_QML QUENLO_SHELL_ICONS)
    string(REPLACE "src/Views/Shell/" "" alias "${file}")
    set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS "${alias}")
endforeach()
add_library(quenlo_shell_views STATIC src/Views/Shell/ShellViews.cpp src/Views/Shell/ShellViews.h)
quenlo_layer_target(quenlo_shell_views Views)
target_link_libraries(quenlo_shell_views PUBLIC quenlo_views)
qt_add_qml_module(quenlo_shell_views
    URI Quenlo.Shell
    VERSION 1.0
    NO_PLUGIN
    RESOURCE_PREFIX /qt/qml
    DEPENDENCIES QtQuick
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Quenlo/Shell
    QML_FILES ${QUENLO_SHELL_QML}
    RESOURCES ${QUENLO_SHELL_ICONS})
target_include_directories(quenlo_shell_views PRIVATE ${CMAKE_SOURCE_DIR}/src/Views/Shell)

# The settings window's and the onboarding's view models (QML module
# Quenlo.SettingsModels, C++ only): the window's state, one model per section,
# the onboarding's, and ProviderInfo; the classes carry their QML_ELEMENT
# declarations.
file(GLOB QUENLO_SETTINGS_MODEL_SOURCES CONFIGURE_DEPENDS src/Views/Settings/*.cpp src/Views/Settings/*.h)
add_library(quenlo_settings_models STATIC ${QUENLO_SETTINGS_MODEL_SOURCES})
quenlo_layer_target(quenlo_settings_models Views)
target_link_libraries(quenlo_settings_models PUBLIC quenlo_views quenlo_services PRIVATE quenlo_platform)
qt_add_qml_module(quenlo_settings_models
    URI Quenlo.SettingsModels
    VERSION 1.0
    NO_PLUGIN
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Quenlo/SettingsModels)
target_include_directories(quenlo_settings_models PRIVATE ${CMAKE_SOURCE_DIR}/src/Views/Settings)

# The settings window's and the onboarding's screens (QML module Quenlo.Settings,
# qrc:/Quenlo/Settings/), placed by the shell's windows, over the models above.
file(GLOB QUENLO_SETTINGS_QML CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/Views/Settings/*.qml)
foreach(file IN LISTS QUENLO_SETTINGS_QML)
    string(REPLACE "src/Views/Settings/" "" alias "${file}")
    set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS "${alias}")
endforeach()
add_library(quenlo_settings_views STATIC)
quenlo_layer_target(quenlo_settings_views Views)
target_link_libraries(quenlo_settings_views PUBLIC quenlo_views quenlo_data_views quenlo_settings_models)
qt_add_qml_module(quenlo_settings_views
    URI Quenlo.Settings
    VERSION 1.0
    NO_PLUGIN
    DEPENDENCIES QtQuick
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Quenlo/Settings
    QML_FILES ${QUENLO_SETTINGS_QML})
