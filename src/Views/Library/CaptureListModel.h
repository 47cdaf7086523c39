#pragma once

#include "Models/StoreSnapshot.h"

#include <QAbstractListModel>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

// The rows of a capture list as a view binds to them, and the steps that turn
// one list into another. Rows are the store's shared captures (never copies),
// so a list of 100,000 results costs 16 bytes a row.
namespace CaptureListDiff {

using Rows = std::vector<SharedCapture>;

// One change of the row list, applied in order. Indices refer to the list as
// the steps before have left it. A step names only where the change is: the
// rows an insertion or a change brings are those of the target list at the
// same indices (insertions and changes come last, in the target's order), so
// a plan for 100,000 new rows holds no copy of them.
struct Step {
    enum class Kind { reset,
                      remove,
                      move,
                      insert,
                      change };
    Kind kind = Kind::reset;
    int first = 0;       // remove, move (the moved row), insert, change
    int last = 0;        // remove, insert, change: inclusive
    int destination = 0; // move: the index the row takes once moved
};

// How many moves, insertions and removals a new result set may take before it
// counts as replaced wholesale and is published as one reset: past that point
// the views rebuild most rows anyway, and a reset costs them one pass instead
// of thousands of signals.
inline constexpr size_t wholesaleLimit = 256;

// The steps from `from` to `to`, matched by capture id. Rows keep their
// place unless they must move (the longest run that stays in order stays put);
// a capture whose shared object differs with the same id is a change.
// A single reset step when the change is wholesale (see wholesaleLimit).
std::vector<Step> steps(const Rows &from, const Rows &to);
// `rows` with the steps towards `target` applied (what a model does, without its signals).
void apply(Rows &rows, const std::vector<Step> &steps, const Rows &target);

} // namespace CaptureListDiff

// A list of captures for QML: the library's results and the Ask pane's
// sources. Publishes each new list as the row insertions, removals, moves and
// data changes that lead to it; a reset only for a wholesale replacement.
class CaptureListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("lists come from the view model")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using Rows = CaptureListDiff::Rows;

    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,       // the display title
        SourceLabelRole, // "" when there is none
        DisplayHostRole,
        DateLabelRole,
        MetaLabelRole,
        KindRole, // the stored raw value: "url", "screenshot", …
        StatusRole,
        PrincipleRole,
        TagsRole,
        SourceURLRole,
        ThumbnailURLRole,
        FaviconURLRole,
        LocalImagePathRole,
        ThemeColorRole,
        ContentTypeRole,
        SiteNameRole,
        RawRole,
        // The canvas tile's pieces (see LibraryRules): what the hero shows
        // ("playBadge", "thumbnail", "favicon" or "initial" while no
        // screenshot is loaded), the web address of its picture ("" when none
        // may be fetched), its letter and background, the meta line and the
        // screenshot's file name.
        HeroKindRole,
        HeroURLRole,
        InitialRole,
        CardColorRole,
        MetaLineRole,
        NotFetchedRole,
        HeroCaptionRole,
        // A screenshot card's web thumbnail when it has no file ("" otherwise).
        RemoteThumbnailRole,
        // The card's status control: {code, label, icon, colorRole, medium, hint, spinner}.
        StatusInfoRole,
    };

    explicit CaptureListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_rows->size()); }
    const Rows &rows() const { return *m_rows; }
    // The rows for a worker to compare with; the model copies them before a
    // change while a worker still holds them.
    std::shared_ptr<const Rows> sharedRows() const { return m_rows; }
    // Counts the lists this model has held; a plan made against an older list is redone.
    quint64 rowsVersion() const { return m_version; }
    Q_INVOKABLE QString idAt(int row) const;
    // The row that shows the capture with this id; -1 when none does.
    Q_INVOKABLE int rowOf(const QString &id) const;

    // Publishes `rows`: the steps are worked out here (on the calling thread).
    void setRows(Rows rows);
    // Publishes steps worked out elsewhere against the list of `baseVersion`;
    // when the list has changed since, they are worked out again here.
    void applySteps(quint64 baseVersion, const std::vector<CaptureListDiff::Step> &steps, Rows finalRows);

signals:
    void countChanged();

private:
    Rows &ownRows();

    std::shared_ptr<Rows> m_rows = std::make_shared<Rows>();
    quint64 m_version = 0;
};
