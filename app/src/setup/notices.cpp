/*
 * Adapts the shell port to the Notifier and Restarter interfaces. Each adapter holds only a weak
 * reference to the shell. A call made after the shell has been destroyed does nothing.
 */
#include "darsk/app/notices.hpp"

namespace darsk::app {
namespace {

class ShellNotifier final : public Notifier {
 public:
  // A weak reference means this adapter never keeps the shell alive.
  explicit ShellNotifier(std::weak_ptr<ShellPort> shell) : shell_(std::move(shell)) {}
  void notify(std::string_view title, std::string_view body) override {
    // The title and body are copied into strings because show_notice takes owned text.
    if (auto shell = shell_.lock()) shell->show_notice(std::string(title), std::string(body));
  }

 private:
  std::weak_ptr<ShellPort> shell_;
};

class ShellRestarter final : public Restarter {
 public:
  explicit ShellRestarter(std::weak_ptr<ShellPort> shell) : shell_(std::move(shell)) {}
  void restart() override {
    if (auto shell = shell_.lock()) shell->restart();
  }

 private:
  std::weak_ptr<ShellPort> shell_;
};

}  // namespace

std::shared_ptr<Notifier> make_shell_notifier(std::weak_ptr<ShellPort> shell) {
  return std::make_shared<ShellNotifier>(std::move(shell));
}

std::shared_ptr<Restarter> make_shell_restarter(std::weak_ptr<ShellPort> shell) {
  return std::make_shared<ShellRestarter>(std::move(shell));
}

}  // namespace darsk::app
