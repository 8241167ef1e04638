#include "ImageForm.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>

namespace ovix {

TfrmImage::TfrmImage(QWidget* owner) : QWidget(owner, Qt::Tool), FPicture(new QLabel(this)) {
  setObjectName("frmImage");
  setWindowTitle("Image");
  resize(800, 800);
  FPicture->setObjectName("Image");
  FPicture->move(0, 0);
}

void TfrmImage::ShowPicture(const QImage& picture) {
  FPicture->setPixmap(QPixmap::fromImage(picture));
  FPicture->resize(picture.size());
  resize(picture.size());
  if (isHidden()) show();
  raise();
  activateWindow();
}

}  // namespace ovix
