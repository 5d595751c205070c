// The task layer lives in ../tasks; the board's modules keep importing it from here.
export * from "../tasks/model";
