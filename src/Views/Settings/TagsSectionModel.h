#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// The tags section: the core tags as chips, an add field and a reset.
class TagsSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList tags READ tags NOTIFY tagsChanged)
    Q_PROPERTY(QString newTag READ newTag WRITE setNewTag NOTIFY newTagChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY tagsChanged)
    Q_PROPERTY(bool isFull READ isFull NOTIFY tagsChanged)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY canAddChanged)

public:
    static constexpr int limit = 15;

    explicit TagsSectionModel(QObject *parent = nullptr);

    QStringList tags() const { return m_tags; }
    QString newTag() const { return m_newTag; }
    void setNewTag(const QString &text);
    QString counterText() const;
    bool isFull() const { return m_tags.size() >= limit; }
    bool canAdd() const;

    Q_INVOKABLE void addTag();
    // Return in the field: adds only while the list has room.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void removeTag(const QString &tag);
    Q_INVOKABLE void resetToDefaults();

signals:
    void tagsChanged();
    void newTagChanged();
    void canAddChanged();

private:
    void store();

    QStringList m_tags;
    QString m_newTag;
};
