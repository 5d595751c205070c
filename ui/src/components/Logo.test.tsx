import fs from "node:fs";
import path from "node:path";
import { render } from "@testing-library/react";
import { expect, it } from "vitest";
import { Brand, Logo } from "./Logo";

// The page draws the desktop icon's own file: one mark for the window and the desktop.
it("draws the desktop icon's drawing, at the size asked", () => {
  const file = fs.readFileSync(path.resolve(__dirname, "../../../config/desktop/icon.svg"), "utf8");
  const expected = new DOMParser().parseFromString(file, "image/svg+xml").documentElement;
  const { container } = render(<Logo size={24} />);
  const logo = container.querySelector(".pm-logo") as HTMLElement;
  expect(logo.style.width).toBe("24px");
  const svg = logo.querySelector("svg")!;
  expect(svg.getAttribute("viewBox")).toBe(expected.getAttribute("viewBox"));
  expect(svg.querySelectorAll("rect").length).toBe(expected.querySelectorAll("rect").length);
  expect(svg.innerHTML.replace(/\s+/g, " ")).toContain('id="pm-mark-plate"');
  expect(render(<Brand />).container.querySelector(".pm-brand .pm-logo svg")).not.toBeNull();
});
