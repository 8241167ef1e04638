#include "ImageForm.h"

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

namespace ovix {

TfrmImage::TfrmImage(QWidget* AOwner) : QWidget(AOwner, Qt::Tool), FPicture(new QLabel(this)) {
  setObjectName("frmImage");
  setWindowTitle("Image");
  resize(800, 800);
  FPicture->setObjectName("Image");
  FPicture->move(0, 0);
}

QSize TfrmImage::Room() const {
  const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!where) return {};
  // The frame is known once the window has been shown; until then, room for a usual one.
  const QSize frame = isVisible() ? frameGeometry().size() - geometry().size() : QSize(16, 40);
  return where->availableGeometry().size() - frame;
}

void TfrmImage::ShowPicture(const QImage& APicture) {
  // A picture larger than the screen is scaled down whole, overlay and all, rather than run off
  // the screen with the overlay's corner out of sight.
  const QSize room = Room();
  const bool fits =
      room.isEmpty() || (APicture.width() <= room.width() && APicture.height() <= room.height());
  const QImage shown =
      fits ? APicture : APicture.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  FPicture->setPixmap(QPixmap::fromImage(shown));
  FPicture->resize(shown.size());
  resize(shown.size());
  if (isHidden()) show();
  raise();
  activateWindow();
}

}  // namespace ovix
