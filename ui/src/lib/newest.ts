// Reads that can answer out of order (the back end's workers answer in any order on a busy
// machine): each read takes a number, and its answer is kept by one of two rules. `take` keeps
// any answer not older than the one last taken (a list read again and again: it never goes back);
// `latest` keeps only the answer to the last read asked (what the person chose last, the project
// shown now). `drop` makes every answer still under way late (the view went away).
export class NewestAnswer {
  private asked = 0;
  private taken = 0;

  /** The number of a read about to be sent. */
  ask(): number {
    return ++this.asked;
  }

  /** The number of the last read asked: a later request that belongs to it checks `latest` with it. */
  last(): number {
    return this.asked;
  }

  /** True when the answer to read `n` is the newest yet, which it then becomes; false for a late one. */
  take(n: number): boolean {
    if (n < this.taken) return false;
    this.taken = n;
    return true;
  }

  /** True while no read was asked after `n` and nothing was dropped since. */
  latest(n: number): boolean {
    return n === this.asked;
  }

  /** Every answer still under way is late, by either rule. */
  drop(): void {
    this.taken = ++this.asked;
  }
}
