#pragma once
// TfrmImage: the demo client's second window, which shows the last image the server returned
// at its own size, or scaled down to the screen's available area when it is larger.

#include <QWidget>

class QImage;
class QLabel;

namespace ovix {

class TfrmImage : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmImage(QWidget* AOwner = nullptr);

  // Sizes the window's client area to the picture, shows it and brings it to the front.
  void ShowPicture(const QImage& APicture);

  QLabel* Picture() const { return FPicture; }

 private:
  // The largest picture the window can show without leaving the screen's available area.
  QSize Room() const;

  QLabel* FPicture;
};

}  // namespace ovix
