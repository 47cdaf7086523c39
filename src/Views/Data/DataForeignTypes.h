#pragma once
// The services' jobs whose progress the data screens read (DataSectionModel's
// importer and exporter). Their layer knows nothing of QML: these declarations
// describe them to the module, as types QML reads but never names.
#include "Services/BackgroundJob.h"
#include "Services/BookmarkImporter.h"
#include "Services/Exporter.h"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

struct BackgroundJobForeign {
    Q_GADGET
    QML_FOREIGN(BackgroundJob)
    QML_ANONYMOUS
};

struct BookmarkImporterForeign {
    Q_GADGET
    QML_FOREIGN(BookmarkImporter)
    QML_ANONYMOUS
};

struct ExporterForeign {
    Q_GADGET
    QML_FOREIGN(Exporter)
    QML_ANONYMOUS
};
