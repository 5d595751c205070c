// Reads that can answer out of order (the back end's workers answer in any order on a busy
// machine): each read takes a number, and only an answer not older than the one last taken is.
export class NewestAnswer {
  private asked = 0;
  private taken = 0;

  /** The number of a read about to be sent. */
  ask(): number {
    return ++this.asked;
  }

  /** True when the answer to read `n` is the newest yet, which it then becomes; false for a late one. */
  take(n: number): boolean {
    if (n < this.taken) return false;
    this.taken = n;
    return true;
  }
}
