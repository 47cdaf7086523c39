/*
 * Edits the core tags through a working list, m_tags, loaded at construction. Adding or removing a
 * tag changes that list, stores it and then notifies QML, so settings are already updated when
 * bindings re-read. A reset goes the other way: it drops the stored value and reloads the list.
 */
#include "Views/Settings/TagsSectionModel.h"

#include "Models/Capture.h"
#include "Platform/Settings.h"
#include "Platform/Text.h"

TagsSectionModel::TagsSectionModel(QObject *parent)
    : QObject(parent), m_tags(coreTags())
{
}

void TagsSectionModel::setNewTag(const QString &text)
{
    if (text == m_newTag)
        return;
    m_newTag = text;
    emit newTagChanged();
    emit canAddChanged();
}

QString TagsSectionModel::counterText() const
{
    return QString::number(m_tags.size()) + u'/' + QString::number(limit);
}

bool TagsSectionModel::canAdd() const
{
    return !Text::trimBlanksAndTabs(m_newTag).isEmpty() && !isFull();
}

void TagsSectionModel::addTag()
{
    // Trimming and lowercasing come before the duplicate check, so " Work " matches an existing
    // "work".
    const QString candidate = Text::trimBlanksAndTabs(m_newTag).toLower();
    if (candidate.isEmpty() || m_tags.contains(candidate))
        return;
    m_tags.append(candidate);
    store();
    emit tagsChanged();
    emit canAddChanged();
    // Reached only after an add, so a rejected duplicate stays in the field.
    setNewTag(QString());
}

void TagsSectionModel::submit()
{
    // With a limit of 15, 14 tags leave room for one more and 15 do not.
    if (m_tags.size() <= limit - 1)
        addTag();
}

void TagsSectionModel::removeTag(const QString &tag)
{
    m_tags.removeAll(tag);
    store();
    emit tagsChanged();
    emit canAddChanged();
}

void TagsSectionModel::resetToDefaults()
{
    Settings::remove(QLatin1String(SettingKey::coreTags));
    Settings::sync();
    m_tags = coreTags();
    emit tagsChanged();
    emit canAddChanged();
}

void TagsSectionModel::store()
{
    Settings::setStringList(QLatin1String(SettingKey::coreTags), m_tags);
    Settings::sync();
}
