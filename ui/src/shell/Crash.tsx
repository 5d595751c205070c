import { Component, type ErrorInfo, type ReactNode } from "react";
import { RotateCcw, TriangleAlert } from "lucide-react";
import { translate, subscribeLanguage } from "../i18n";
import { reportBootError } from "../window/api";
import "./Crash.css";
import { quietly } from "../quietly";

interface Props {
  onReset?: () => void;
  children?: ReactNode;
}

interface State {
  error: Error | null;
  componentStack: string;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

/** Holds an error thrown while rendering a view, reports it once, and offers a way back. */
export class Crash extends Component<Props, State> {
  state: State = { error: null, componentStack: "" };
  private reported = new WeakSet<Error>();
  private offLanguage: (() => void) | null = null;

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: asError(error), componentStack: "" };
  }

  componentDidMount(): void {
    this.offLanguage = subscribeLanguage(() => this.forceUpdate());
  }

  componentWillUnmount(): void {
    this.offLanguage?.();
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const err = asError(error);
    const componentStack = info.componentStack ?? "";
    this.setState({ componentStack });
    if (this.reported.has(err)) return;
    this.reported.add(err);
    const message = `${err.message}\n${err.stack ?? ""}\n${componentStack}`;
    reportBootError(message).catch(quietly("the crash screen shows the failure itself"));
  }

  private retry = () => this.setState({ error: null, componentStack: "" });

  private back = () => {
    this.setState({ error: null, componentStack: "" });
    this.props.onReset?.();
  };

  render(): ReactNode {
    const { error, componentStack } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="crash" role="alert">
        <div className="crash-head selectable">
          <TriangleAlert size={15} strokeWidth={1.75} />
          <span>{error.message}</span>
        </div>
        <pre className="crash-stack selectable">{(error.stack ?? "") + (componentStack ? `\n${componentStack}` : "")}</pre>
        <div className="crash-actions">
          <button type="button" className="btn" onClick={this.retry}>
            <RotateCcw size={13} strokeWidth={1.75} />
            {translate("app.tryAgain")}
          </button>
          {this.props.onReset && (
            <button type="button" className="btn primary" onClick={this.back}>
              {translate("app.backToProjects")}
            </button>
          )}
        </div>
      </div>
    );
  }
}
