// The agent's permission request, as the main view and the conversation tabs show it: its
// options as buttons (the allowing ones marked), then a refusal.
import type { ConversationState, Permission, PermissionOption } from "./state";

/** The request's options and the tool's title, when the request has them. */
export function permissionParts(permission: Permission | null): { options: PermissionOption[]; toolTitle: string } {
  const options = Array.isArray(permission?.params?.options) ? permission!.params.options! : [];
  const title = permission?.params?.toolCall?.title;
  return { options, toolTitle: typeof title === "string" ? title : "" };
}

export function PermissionButtons({
  conv,
  answer,
  refuse,
}: {
  conv: ConversationState;
  answer: (optionId: string | null) => void;
  refuse: string;
}) {
  const { options } = permissionParts(conv.permission);
  return (
    <>
      {options.map((o) => (
        <button
          key={String(o.optionId)}
          type="button"
          className={"btn sm" + (o.kind === "allow_once" || o.kind === "allow_always" ? " primary" : "")}
          disabled={conv.answering}
          onClick={() => answer(o.optionId)}
        >
          {String(o.name)}
        </button>
      ))}
      <button type="button" className="btn sm ghost" disabled={conv.answering} onClick={() => answer(null)}>
        {refuse}
      </button>
    </>
  );
}
