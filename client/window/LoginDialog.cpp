/*
 * Builds a small form of two line edits and a button box whose signals end the dialog through
 * accept or reject. The accessors read the edits directly, so the caller must fetch both texts
 * while the dialog object still exists.
 */
#include "LoginDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

namespace ovix {

TLoginDialog::TLoginDialog(QWidget* AOwner)
    : QDialog(AOwner), FUserName(new QLineEdit(this)), FPassword(new QLineEdit(this)) {
  setObjectName("LoginDialog");
  setWindowTitle("Login");
  FUserName->setObjectName("UserNameEdit");
  FPassword->setObjectName("PasswordEdit");
  FPassword->setEchoMode(QLineEdit::Password);
  // Echo mode only masks the display; these hints ask input methods not to predict or store the
  // text.
  FPassword->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                                 Qt::ImhSensitiveData);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // Only the caption changes; the button keeps its accept role.
  buttons->button(QDialogButtonBox::Ok)->setText("Login");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* form = new QFormLayout(this);
  form->addRow("User name", FUserName);
  form->addRow("Password", FPassword);
  form->addRow(buttons);
}

TLoginDialog::~TLoginDialog() {
  // Do not leave the password in the widget's buffers longer than needed.
  FPassword->clear();
}

std::string TLoginDialog::UserName() const { return FUserName->text().toStdString(); }
std::string TLoginDialog::Password() const { return FPassword->text().toStdString(); }

}  // namespace ovix
