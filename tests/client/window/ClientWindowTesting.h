#pragma once
// Helpers shared by the window tests: click a button by name, answer the login dialog, read a
// view's text.

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>

#include "ClientForm.h"

namespace ovix {

namespace clienttest {

inline std::string Text(const QPlainTextEdit* memo) { return memo->toPlainText().toStdString(); }
inline std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }

inline void Click(TClient& client, const std::string& name) {
  auto* button = client.findChild<QPushButton*>(QString::fromStdString(name));
  ASSERT_NE(button, nullptr) << name;
  button->click();
}

// Fills in and closes the login dialog as soon as it is up; the click that opens it must follow.
// Reports whether the password field hid what was typed.
inline void AnswerLoginDialog(const std::string& user, const std::string& password,
                              bool accept = true, bool* passwordMasked = nullptr) {
  auto tries = std::make_shared<int>(0);
  auto timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [=] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      if (++*tries > 2000) {
        ADD_FAILURE() << "the login dialog did not come up";
        timer->deleteLater();
        timer->stop();
      }
      return;
    }
    timer->stop();
    timer->deleteLater();
    auto* userEdit = dialog->findChild<QLineEdit*>("UserNameEdit");
    auto* passwordEdit = dialog->findChild<QLineEdit*>("PasswordEdit");
    if (!userEdit || !passwordEdit) {
      ADD_FAILURE() << "the login dialog has no user name or password field";
      dialog->reject();
      return;
    }
    userEdit->setText(QString::fromStdString(user));
    passwordEdit->setText(QString::fromStdString(password));
    if (passwordMasked) *passwordMasked = passwordEdit->echoMode() == QLineEdit::Password;
    accept ? dialog->accept() : dialog->reject();
  });
  timer->start();
}

}  // namespace clienttest

}  // namespace ovix
