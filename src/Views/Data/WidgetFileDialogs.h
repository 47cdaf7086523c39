#pragma once

// Where the desktop offers no file dialog of its own (no platform theme, no
// portal), the data screens' dialogs are Qt's widget QFileDialog in a window of
// its own. From now on each one
// - gets room for its columns as it first shows, within the screen it shows
//   on: left at its own size it cuts them short (a size reads "813...tes", a
//   date "18 Dec ...6:51");
// - leaves nothing on screen once closed: the list of names its field proposes
//   can come after a typed path was chosen, and would then stay over the
//   window below and take its next click.
// Once per process; without a QApplication there are no widget dialogs and
// nothing happens.
void tendWidgetFileDialogs();
