#pragma once
// TLoginDialog: asks for the user name and password of one login. Nothing typed here is kept
// after the dialog closes; the password field shows only bullets.

#include <QDialog>
#include <string>

class QLineEdit;

namespace ovix {

class TLoginDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TLoginDialog(QWidget* AOwner = nullptr);
  ~TLoginDialog() override;

  std::string UserName() const;
  std::string Password() const;

 private:
  QLineEdit* FUserName;
  QLineEdit* FPassword;
};

}  // namespace ovix
