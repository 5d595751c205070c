// The preview window's tab strip, in the title bar in place of a title.
import { useEffect } from "react";
import { Copy, CopyPlus, Plus, Star, StarOff } from "lucide-react";
import { useTexts } from "../i18n";
import { IconButton } from "../components/IconButton";
import { TabStrip } from "../components/TabStrip";
import type { MenuEntry } from "../components/Menu";
import { sameBookmark, tabLabel } from "./address";
import { bookmarkStore, useBookmarks } from "./bookmarkStore";
import { quietly } from "../quietly";
import { previewTabStore, usePreviewTabs } from "./previewTabStore";
import "./PreviewTabs.css";

const MENU_ICON = { size: 13, strokeWidth: 1.75 } as const;
// The tab strip has no line of its own: the back end's next list of tabs and the bookmarks read
// again show what is true, and the log keeps why.
const ignore = quietly("the next list shows the real state, and the log keeps why");

export interface PreviewTabsProps {
  projectId: string;
}

export function PreviewTabs({ projectId }: PreviewTabsProps) {
  const t = useTexts();
  const { tabs, active } = usePreviewTabs();
  const bookmarks = useBookmarks();

  useEffect(() => {
    void bookmarkStore.load(projectId);
  }, [projectId]);

  if (!tabs.length) return null;

  const titleOf = (url: string) => (url ? (bookmarks.find((b) => sameBookmark(b.url, url))?.title ?? "") : "");
  const items = tabs.map((tab) => ({ id: tab.id, label: tabLabel(tab, titleOf(tab.url), t("app.newTab")), title: tab.url }));
  const openEmpty = () => previewTabStore.open("", projectId).catch(ignore);

  const menuOf = (id: string): MenuEntry[] => {
    const tab = tabs.find((x) => x.id === id);
    if (!tab || !tab.url) return [];
    const marked = bookmarks.some((b) => sameBookmark(b.url, tab.url));
    return [
      {
        label: t("preview.duplicateTab"),
        icon: <CopyPlus {...MENU_ICON} />,
        onSelect: () => void previewTabStore.open(tab.url, projectId).catch(ignore),
      },
      marked
        ? {
            label: t("preview.removeBookmark"),
            icon: <StarOff {...MENU_ICON} />,
            onSelect: () => void bookmarkStore.remove(projectId, tab.url).catch(ignore),
          }
        : {
            label: t("preview.addBookmark"),
            icon: <Star {...MENU_ICON} />,
            onSelect: () => void bookmarkStore.add(projectId, tab.url, tab.title).catch(ignore),
          },
      {
        label: t("preview.copyAddress"),
        icon: <Copy {...MENU_ICON} />,
        onSelect: () =>
          void navigator.clipboard
            ?.writeText(tab.url)
            .catch(quietly("the clipboard refuses only a page without focus, and the person sees nothing was pasted")),
      },
    ];
  };

  return (
    <TabStrip
      className="pvt"
      items={items}
      active={tabs[active]?.id ?? null}
      onSelect={previewTabStore.select}
      onClose={previewTabStore.close}
      onReorder={previewTabStore.move}
      onRename={previewTabStore.rename}
      menuOf={menuOf}
      onCreate={openEmpty}
    >
      <IconButton className="icon pvt-add" label={t("app.newTab")} onClick={openEmpty} onDoubleClick={(e) => e.stopPropagation()}>
        <Plus size={14} strokeWidth={1.75} />
      </IconButton>
    </TabStrip>
  );
}
