// The attachment tray of a tab: files picked, pasted or dropped from the system onto the tab,
// each with its thumbnail when it is a picture.
import { useCallback, useEffect, useState, type RefObject } from "react";
import { listenWithDisposer } from "../../bridge";
import { currentWindow } from "../../window/api";
import { tabApi } from "../model/api";
import { blobName } from "../composer/text";
import { quietly } from "../../quietly";

export function useTray(projectId: string, visible: boolean, root: RefObject<HTMLDivElement | null>, onDropped: () => void) {
  const [tray, setTray] = useState<string[]>([]);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const [dropping, setDropping] = useState(false);

  const add = useCallback((paths: string[]) => {
    setTray((old) => {
      const fresh = paths.filter((p, i) => p && !old.includes(p) && paths.indexOf(p) === i);
      if (!fresh.length) return old;
      setThumbs((m) => ({ ...m, ...Object.fromEntries(fresh.map((p) => [p, ""])) }));
      for (const p of fresh)
        tabApi.thumb(p).then((url) => {
          if (typeof url === "string" && url) setThumbs((m) => (p in m ? { ...m, [p]: url } : m));
        }, quietly("the chip shows its file's name without a thumbnail"));
      return [...old, ...fresh];
    });
  }, []);

  const detach = (path: string) => {
    setTray((old) => old.filter((p) => p !== path));
    setThumbs((m) => {
      const next = { ...m };
      delete next[path];
      return next;
    });
  };

  const empty = () => {
    setTray([]);
    setThumbs({});
  };

  const pick = () => {
    tabApi.pickFiles().then((paths) => {
      if (Array.isArray(paths)) add(paths.filter((p) => typeof p === "string"));
    }, quietly("the dialog adds nothing, which the person sees; the log keeps why"));
  };

  const onFiles = useCallback(
    async (files: File[]) => {
      const stored = await Promise.all(files.map((f) => tabApi.storeFile(projectId, f).catch(() => "")));
      return stored.filter((p): p is string => typeof p === "string" && p !== "");
    },
    [projectId],
  );
  const onBlob = useCallback(
    (text: string) =>
      tabApi.storeText(projectId, blobName(text), text).then(
        (p) => (typeof p === "string" ? p : ""),
        () => "",
      ),
    [projectId],
  );

  // Files dropped from the system onto this tab join its tray.
  useEffect(() => {
    if (!visible) return;
    const inside = (x: number, y: number) => {
      const box = root.current?.getBoundingClientRect();
      const ratio = window.devicePixelRatio || 1;
      const px = x / ratio;
      const py = y / ratio;
      return !!box && box.width > 0 && px >= box.left && px <= box.right && py >= box.top && py <= box.bottom;
    };
    const off = listenWithDisposer(
      currentWindow.onDragDrop((e) => {
        const at = e.position ?? { x: -1, y: -1 };
        if (e.type === "over") setDropping(inside(at.x, at.y));
        else if (e.type === "leave") setDropping(false);
        else if (e.type === "drop") {
          setDropping(false);
          if (inside(at.x, at.y) && Array.isArray(e.paths)) {
            add(e.paths);
            onDropped();
          }
        }
      }),
    );
    return () => {
      off();
      setDropping(false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, add]);

  return { tray, thumbs, dropping, add, detach, empty, pick, onFiles, onBlob };
}
