#pragma once

#include "Views/Settings/ProviderForm.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

// The settings window's own state, which lives as long as the window: the
// provider fields the provider section edits, and the one open row.
class SettingsViewModel : public ProviderForm {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString expanded READ expanded WRITE setExpanded NOTIFY expandedChanged)
    Q_PROPERTY(QString providerSubtitle READ providerSubtitle NOTIFY providerChanged)
    Q_PROPERTY(QString tagsSubtitle READ tagsSubtitle NOTIFY tagsChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    explicit SettingsViewModel(QObject *parent = nullptr);

    // "provider", "data", "tags", "feedback", "about", or "" when every row is closed.
    QString expanded() const { return m_expanded; }
    void setExpanded(const QString &section);

    QString providerSubtitle() const;
    QString tagsSubtitle() const;
    static QString versionText();

    // A tap on a row header: closes the open row, else opens the tapped one.
    Q_INVOKABLE void toggle(const QString &section);
    // Reloads the key and the model for the provider being edited (the key arrives
    // from the Secret Service a moment later).
    Q_INVOKABLE void loadProviderFields();
    // The core tags changed (the tags section calls this).
    Q_INVOKABLE void notifyTagsChanged() { emit tagsChanged(); }

signals:
    void expandedChanged();
    void tagsChanged();

private:
    QString m_expanded;
};
