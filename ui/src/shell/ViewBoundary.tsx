import { TriangleAlert } from "lucide-react";
import { Component, type ReactNode } from "react";

export const VIEW_FAILED = "No se ha podido mostrar esta sección.";

interface State {
  failed: boolean;
}

// Keeps a view that throws while rendering inside its own area: without it React takes the
// whole page down, sidebar and top bar included. React reports the error to the console itself.
export class ViewBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  render() {
    if (!this.state.failed) {
      return this.props.children;
    }
    return (
      <p className="notice error" role="alert">
        <TriangleAlert size={18} />
        <span>
          {`${VIEW_FAILED} `}
          <button type="button" className="text-button" onClick={() => this.setState({ failed: false })}>
            Reintentar
          </button>
        </span>
      </p>
    );
  }
}
