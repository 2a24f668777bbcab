/*
 * Turns a start failure into a title, a reason and advice, and shows them to the person. A modal
 * GTK dialog is used when a display is available; otherwise a critical desktop notification is
 * sent. words_for maps each failure kind to fixed wording, and start_failure_text adds the detail
 * and where the log is.
 */
#include "shell/start_failure.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "shell/gobject.hpp"

namespace quorvel::shell {
namespace {

struct Words {
  const char* reason;
  const char* advice;
};

Words words_for(StartFailureKind kind) {
  switch (kind) {
    case StartFailureKind::NoHome:
      return {"Quorvel could not find your home folder.",
              "Start Quorvel from your desktop session, where your home folder is set (HOME), or "
              "set XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_STATE_HOME to folders of yours."};
    case StartFailureKind::RuntimeFolder:
      return {"Quorvel could not use its folder for running programs.",
              "Something that is not Quorvel's folder stands in its place. Remove or rename it "
              "(or ask your administrator to), then start Quorvel again."};
    case StartFailureKind::DataFolderHeld:
      return {"Quorvel is already running, but it does not answer.",
              "Quit the other Quorvel from its tray icon, or end it in your system monitor, "
              "then start Quorvel again."};
    case StartFailureKind::DataFolder:
      return {"Quorvel could not open its data folder.",
              "Make sure the folder is yours and you can write to it, then start Quorvel again."};
    case StartFailureKind::NoDisplay:
      return {"Quorvel could not open its window: no display was found.",
              "Start Quorvel from your desktop session."};
    case StartFailureKind::SingleInstance:
      return {"Quorvel could not prepare its folder for running programs.",
              "Start Quorvel again. If this keeps happening, restart your session."};
    case StartFailureKind::SetUp:
      return {"Quorvel could not set itself up.",
              "Start Quorvel again. If this keeps happening, send the log file to your "
              "administrator."};
  }
  // Reached only for a value outside the listed kinds, which the switch leaves unhandled.
  return {"Quorvel could not start.", "Start Quorvel again."};
}

}  // namespace

StartFailureText start_failure_text(const StartFailure& failure,
                                    const std::optional<std::filesystem::path>& log_file) {
  const Words words = words_for(failure.kind);
  std::string advice = words.advice;
  // The detail becomes its own paragraph, and an empty detail adds nothing. For example, the
  // detail "disk full" adds "What went wrong: disk full."
  if (!failure.detail.empty()) advice += "\n\nWhat went wrong: " + failure.detail + ".";
  // Without a log file, the advice points to running from a terminal instead.
  advice += log_file ? "\n\nThe log file: " + log_file->string()
                     : std::string("\n\nStart quorvel from a terminal to see its log.");
  return {"Quorvel could not start", words.reason, std::move(advice)};
}

bool tell_start_failure(const StartFailureText& text) {
  // Either GDK already has a default display or GTK can be initialised now; only then is a dialog
  // possible.
  if (gdk_display_get_default() || gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", text.reason.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.advice.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Blocks until the dialog is closed.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
  }
  // No display: the session's notification daemon may still reach the person.
  if (!notify_is_initted() && !notify_init("Quorvel")) return false;
  // A notification has no secondary text, so the reason and the advice share its body.
  const std::string body = text.reason + "\n" + text.advice;
  GObjectPtr<NotifyNotification> note(
      notify_notification_new(text.title.c_str(), body.c_str(), nullptr));
  notify_notification_set_urgency(note.get(), NOTIFY_URGENCY_CRITICAL);
  GError* error = nullptr;
  const bool shown = notify_notification_show(note.get(), &error);
  GErrorPtr owned(error);
  // True only if the notification was handed to the daemon; the error, if any, goes to GErrorPtr.
  return shown;
}

}  // namespace quorvel::shell
