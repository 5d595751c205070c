/* The floor for the shell's benchmarks: one bare GTK window with one WebKitGTK view showing a
 * tiny page, nothing else. Prints the epoch milliseconds of its first paint (two animation
 * frames after load), then stays open until killed. With --no-compositing the view paints
 * without compositing layers, as the program does on a machine without a GPU. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <webkit2/webkit2.h>

static void on_painted(WebKitUserContentManager *m, WebKitJavascriptResult *v, gpointer data) {
  (void)m, (void)v, (void)data;
  struct timeval tv;
  gettimeofday(&tv, NULL);
  printf("painted %lld\n", (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000);
  fflush(stdout);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "probe");
  g_signal_connect(ucm, "script-message-received::probe", G_CALLBACK(on_painted), NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 860, 660);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  if (argc > 1 && strcmp(argv[1], "--no-compositing") == 0)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><style>html,body{background:#0e0e0e}</style><div id=root></div>"
                            "<script>addEventListener('load',()=>requestAnimationFrame(()=>requestAnimationFrame("
                            "()=>webkit.messageHandlers.probe.postMessage('painted'))))</script>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
