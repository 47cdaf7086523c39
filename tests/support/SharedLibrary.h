#pragma once
// For tests of the layers above the store that work on the process's shared store.
#include "Models/Connection.h"
#include "Models/Store.h"

// The shared store with nothing in its library, as a process of its own
// starts with: tests before in the same process may have left captures (and
// with them the tags the ingest offers the model and the auto-tagger).
inline Store &emptySharedLibrary()
{
    Store &store = Store::shared();
    store.pool()->write([](Connection &db) { db.execute(QStringLiteral("DELETE FROM captures")); });
    store.refreshCapturesNow();
    return store;
}
