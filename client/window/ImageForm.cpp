/*
 * A single label holds the picture; each new one replaces the last and resizes the window.
 */
#include "ImageForm.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>

namespace ovix {

TfrmImage::TfrmImage(QWidget* AOwner) : QWidget(AOwner, Qt::Tool), FPicture(new QLabel(this)) {
  setObjectName("frmImage");
  setWindowTitle("Image");
  resize(800, 800);
  FPicture->setObjectName("Image");
  FPicture->move(0, 0);
}

void TfrmImage::ShowPicture(const QImage& APicture) {
  FPicture->setPixmap(QPixmap::fromImage(APicture));
  // No layout manages the label, so its size must be set by hand.
  FPicture->resize(APicture.size());
  resize(APicture.size());
  if (isHidden()) show();
  raise();
  activateWindow();
}

}  // namespace ovix
