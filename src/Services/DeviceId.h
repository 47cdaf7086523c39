#pragma once

#include <QString>

// The device's stable, anonymous identifier (setting quenlo.device_id): an
// upper-case UUID created on first use. A stored value is given back as stored.
QString deviceID();
