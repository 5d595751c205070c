// The live line of a service that the agent started, stopped or restarted through the
// program's own tools: its state polled every 1.5 s while shown.
import { useEffect, useState } from "react";
import { Globe } from "lucide-react";
import { StatusDot } from "../../components/StatusDot";
import { useTexts } from "../../i18n";
import { servicesApi, type Service, type ServiceStatus } from "../../services/api";
import { linkApi } from "../../lib/api";
import { quietly } from "../../quietly";

const POLL_MS = 1500;

export function serviceDot(status: ServiceStatus | null): "wait" | "on" | "err" | "off" {
  if (status?.running) return status.ready === false ? "wait" : "on";
  if (status && status.lastExit !== null && status.lastExit !== undefined && status.lastExit !== 0) return "err";
  return "off";
}

const LABELS = { wait: "status.starting", on: "status.ready", err: "status.failed", off: "status.off" } as const;

export function ServiceWidget({ projectId, serviceId }: { projectId: string; serviceId: string }) {
  const t = useTexts();
  const [service, setService] = useState<Service | null>(null);
  const [status, setStatus] = useState<ServiceStatus | null>(null);
  useEffect(() => {
    let alive = true;
    const poll = async () => {
      try {
        const list = await servicesApi.read(projectId);
        const found = Array.isArray(list) ? list.find((s) => s.id === serviceId) : undefined;
        if (!alive) return;
        setService(found ?? null);
        if (!found) return;
        const all = await servicesApi.status(projectId, list);
        const mine = Array.isArray(all) ? all.find((s) => s.id === serviceId) : undefined;
        if (alive && mine) setStatus(mine);
      } catch {
        // The last state stays.
      }
    };
    void poll();
    const timer = window.setInterval(poll, POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [projectId, serviceId]);
  if (!service) return null;
  const dot = serviceDot(status);
  return (
    <div className={`cs-service st-${dot}`} data-testid="service-line">
      <StatusDot status={dot} />
      <span className="cs-service-name">{service.name}</span>
      <span className="cs-service-state">{t(LABELS[dot])}</span>
      {service.port != null && <span className="cs-service-port">:{service.port}</span>}
      {service.port != null && dot === "on" && (
        <button
          type="button"
          className="icon"
          title={t("conversation.openPort", { port: service.port })}
          onClick={() =>
            linkApi
              .openPreview(`http://localhost:${service.port}`, service.name, projectId)
              .catch(quietly("nothing opens, which the person sees; the log keeps why"))
          }
        >
          <Globe size={13} />
        </button>
      )}
    </div>
  );
}
